// rwlock_report's SVG read back as a flat list of elements, for tests that
// check the picture itself rather than the code that drew it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace svg_picture
{

struct element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string group; // the id of the innermost <g> around it
    std::string text;

    double number(const std::string &attribute) const;
    std::string css_class() const;
};

// Fails the calling test if the text is not well-formed XML.
std::vector<element> parse(const std::string &text);

} // namespace svg_picture
