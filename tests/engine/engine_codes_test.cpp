// The engine's codes: one list (karvel_engine_codes.h) gives the enum,
// the names, the descriptions and the table of docs/ENGINE.md.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "karvel/engine.hpp"
#include "karvel.h"

namespace {

namespace ke = karvel::engine;

struct Listed {
    int code;
    const char *name, *description;
};

const Listed listed[] = {
#define KARVEL_ENGINE_LISTED_(name, value, description) {ke::name, #name, description},
    KARVEL_ENGINE_CODE_MAP(KARVEL_ENGINE_LISTED_)
#undef KARVEL_ENGINE_LISTED_
};

// The rows of the table under "## Codes" that name an engine code.
std::vector<std::string> doc_rows() {
    std::ifstream in(ENGINE_DOC);
    std::vector<std::string> rows;
    bool in_codes = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) in_codes = line == "## Codes";
        if (in_codes && line.rfind("| -", 0) == 0) rows.push_back(line);
    }
    return rows;
}

TEST(EngineCodes, NamesAndDescriptionsComeFromTheList) {
    for (const Listed &c : listed) {
        EXPECT_STREQ(ke::code_name(c.code), c.name);
        EXPECT_STREQ(ke::code_description(c.code), c.description);
    }
    // The bound in ENGINE_BUSY's line is the engine's own constant.
    EXPECT_NE(std::string(ke::code_description(ke::ENGINE_BUSY)).find(std::to_string(ke::Engine::queue_cap)),
              std::string::npos);
    // The library's codes keep their names.
    EXPECT_STREQ(ke::code_name(ERR_TIMEOUT_ONREAD), "ERR_TIMEOUT_ONREAD");
    EXPECT_STREQ(ke::code_name(0), "OK");
}

TEST(EngineCodes, TheDocsTableIsTheList) {
    std::vector<std::string> want;
    for (const Listed &c : listed)
        want.push_back("| " + std::to_string(c.code) + " | `" + c.name + "` | " + c.description + " |");
    EXPECT_EQ(doc_rows(), want) << "docs/ENGINE.md's table of codes differs from karvel_engine_codes.h";
}

} // namespace
