// The library leans on the NAS platform library only through the calls the platform promises:
// every platform symbol that libvelmvfs.so imports is on the checked list, and every library
// source compiles against headers that declare nothing beyond those calls.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "fixtures/harness.h"

using velmtest::Sh;
using velmtest::ShellQuote;

namespace {

const std::string kSource = VELMTEST_SOURCE_DIR;
const std::string kBinary = VELMTEST_BINARY_DIR;

std::set<std::string> ReadList(const std::string& path) {
    std::set<std::string> names;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') {
            names.insert(line);
        }
    }
    return names;
}

}  // namespace

TEST(Platform, ImportsOnlyTheListedCalls) {
    const std::set<std::string> allowed = ReadList(kSource + "/tests/unit/build/platform_calls.txt");
    ASSERT_FALSE(allowed.empty());
    std::string out;
    ASSERT_EQ(0, Sh("nm -D --undefined-only -C " + ShellQuote(kBinary + "/libvelmvfs.so"), &out));
    // "                 U VOS::TaskMgr::getTask(std::...) const" -> "VOS::TaskMgr::getTask"
    const std::regex platform(R"(^\s*U\s+((?:VLIBC|VLIB|VELM|VOS::|VJson::)[A-Za-z0-9_:]*))");
    std::istringstream in(out);
    std::string line;
    int imports = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, platform)) {
            continue;
        }
        ++imports;
        EXPECT_TRUE(allowed.count(m[1].str()))
            << "the library imports a platform call the platform does not promise: " << line;
    }
    EXPECT_GT(imports, 20) << out;
}

// Every source of the library, compiled as the build compiles it, but with the platform's
// promised declarations (tests/unit/build/platform_headers) in place of the stand-in's headers.
TEST(Platform, SourcesCompileAgainstThePromisedHeaders) {
    Json::Value commands;
    {
        std::ifstream in(kBinary + "/compile_commands.json");
        ASSERT_TRUE(in.good()) << "configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON";
        Json::CharReaderBuilder builder;
        std::string errors;
        ASSERT_TRUE(Json::parseFromStream(builder, in, &commands, &errors)) << errors;
    }
    const std::string standIn = "-I" + kSource + "/platform/include";
    const std::string promised = "-I" + kSource + "/tests/unit/build/platform_headers";
    const std::regex librarySource("^" + kSource + "/(vfs|cloud|server|gvfs)/[^/]+\\.cpp$");
    const std::regex output(R"( -o \S+ -c )");
    std::string script;
    int sources = 0;
    for (const Json::Value& entry : commands) {
        const std::string file = entry["file"].asString();
        std::string command = entry["command"].asString();
        if (!std::regex_match(file, librarySource) || command.find(standIn) == std::string::npos) {
            continue;
        }
        command.replace(command.find(standIn), standIn.size(), promised);
        command = std::regex_replace(command, output, " -fsyntax-only ");
        script += "cd " + ShellQuote(entry["directory"].asString()) + " && " + command + " || echo " +
                  ShellQuote("FAILED " + file) + "\n";
        ++sources;
    }
    ASSERT_GT(sources, 50);
    const std::string scriptPath = kBinary + "/tests/platform_header_compile.sh";
    {
        std::ofstream s(scriptPath);
        s << script;
    }
    std::string out;
    Sh("tr '\\n' '\\0' < " + ShellQuote(scriptPath) + " | xargs -0 -P 6 -n 1 sh -c 2>&1", &out);
    EXPECT_EQ(std::string::npos, out.find("FAILED ")) << out;
}
