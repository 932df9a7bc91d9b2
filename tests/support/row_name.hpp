// The name of a parameterised test's row: the name the row gives itself.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support
{

template <typename Row> std::string row_name(const testing::TestParamInfo<Row> &row)
{
    return row.param.name;
}

} // namespace test_support
