// The shared library's dynamic symbol table holds the twelve functions of
// karvel.h and nothing else; with the two addressing exports it is whole.
#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <sstream>
#include <string>

TEST(Exports, SharedLibraryDefinesExactlyTheTwelveFunctions) {
    std::string command = std::string("nm -D --defined-only ") + KARVEL_SHARED_LIBRARY;
    FILE *out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::set<std::string> defined;
    char line[512];
    while (fgets(line, sizeof line, out)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) defined.insert(type + " " + name);
    }
    ASSERT_EQ(pclose(out), 0) << command;
    const std::set<std::string> expected = {
        "T Dv_Open",   "T Dv_OpenEx", "T Dv_Close", "T Dv_Get_DllVersion", "T Dv_Set_PortNo",    "T Dv_Get_PortNo",
        "T Dv_Output", "T Dv_Input",  "T Dv_InOut", "T Gpio_InOuts",       "T Dv_Get_IPAddress", "T Dv_Set_IPAddress",
    };
    EXPECT_EQ(defined, expected);
}
