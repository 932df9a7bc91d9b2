/*
 * Expat reads the text in one call and runs the handlers below, which share a parse_state through
 * the user-data pointer. A start tag appends an element, so the list is in document order;
 * character data then fills the text of the innermost open one. Two stacks, pushed at start tags
 * and popped at end tags, track nesting.
 */
#include "svg_picture.hpp"

#include <expat.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace svg_picture
{

double element::number(const std::string &attribute) const
{
    // A missing attribute throws std::out_of_range; a trailing unit is ignored, so "12px" gives
    // 12.
    return std::strtod(attributes.at(attribute).c_str(), nullptr);
}

std::string element::css_class() const
{
    const auto found = attributes.find("class");
    return found == attributes.end() ? "" : found->second;
}

namespace
{

struct parse_state {
    std::vector<element> elements;
    std::vector<std::size_t> open; // indexes of the elements not yet closed
    std::vector<std::string> groups;
};

void XMLCALL start_element(void *data, const XML_Char *name, const XML_Char **attributes)
{
    auto &s = *static_cast<parse_state *>(data);
    // The group is read before the push below, so a <g> carries its parent's id, not its own.
    element e{name, {}, s.groups.empty() ? "" : s.groups.back(), ""};
    for (int i = 0; attributes[i] != nullptr; i += 2) {
        e.attributes[attributes[i]] = attributes[i + 1];
    }
    if (e.name == "g") {
        // A <g> without an id still pushes an empty string, which keeps the pop in end_element
        // balanced.
        s.groups.push_back(e.attributes["id"]);
    }
    s.open.push_back(s.elements.size());
    s.elements.push_back(std::move(e));
}

void XMLCALL end_element(void *data, const XML_Char *name)
{
    auto &s = *static_cast<parse_state *>(data);
    if (std::string(name) == "g") {
        s.groups.pop_back();
    }
    s.open.pop_back();
}

void XMLCALL character_data(void *data, const XML_Char *chars, int length)
{
    auto &s = *static_cast<parse_state *>(data);
    if (!s.open.empty()) {
        // Expat may deliver one text in pieces, hence the append; "a<b>c</b>d" leaves "ad" in the
        // outer element.
        s.elements[s.open.back()].text.append(chars, static_cast<std::size_t>(length));
    }
}

} // namespace

std::vector<element> parse(const std::string &text)
{
    parse_state state;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, start_element, end_element);
    XML_SetCharacterDataHandler(parser, character_data);
    const bool parsed =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    // The failure is not fatal: the elements read before the error are still returned.
    EXPECT_TRUE(parsed) << "not well-formed XML: " << XML_ErrorString(XML_GetErrorCode(parser))
                        << " at line " << XML_GetCurrentLineNumber(parser);
    XML_ParserFree(parser);
    return state.elements;
}

} // namespace svg_picture
