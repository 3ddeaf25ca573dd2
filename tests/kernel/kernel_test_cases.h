// Naming table-driven kernel tests after their rows.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// The test name of a row with a `name` field: "send, 10 ticks" gives
// "send__10_ticks".
struct KernelCaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        std::string n = info.param.name;
        for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    }
};
