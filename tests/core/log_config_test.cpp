/*
 * Checks the function that reads a log level from an INI-style file for one named section. A table
 * maps file texts to the expected result: a level number when the key is found, -ENOENT when the
 * section or key is absent, and -EINVAL when the text is malformed anywhere, even outside the
 * wanted section. Each case is written to its own numbered file inside a fresh temporary directory
 * that is removed after the test. Separate tests cover a missing file, an allocation failure
 * reported as -ENOMEM, and a file whose key sits after 20000 comment lines.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "alloc_fail.h"
#include "log.h"

namespace {

struct LogConfigTest : ::testing::Test {
    std::string dir;
    // Numbers each written file, so no case overwrites the file of another case within one test.
    int files = 0;

    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, which is why the template is a writable
        // array and not a literal.
        char tmpl[] = "/tmp/vqlogconf.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // Deletes the directory with every file written into it; the path is single-quoted for the
    // shell.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string write_file(const std::string &content)
    {
        std::string path = dir + "/conf" + std::to_string(files++) + ".ini";
        FILE *f = fopen(path.c_str(), "wb");
        // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
        // returns a value; on failure the path is still returned and the read then fails on its
        // own.
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        return path;
    }
};

TEST_F(LogConfigTest, ReadsTheLevelOfTheWantedSection)
{
    struct {
        const char *what;
        std::string text;
        const char *section;
        // Digit levels map one step up from 1 on, so "1" gives 2 and "4" gives 5, while "0" and
        // "none" both give 0, and the words error, warning, info and debug give 2 to 5.
        int expected;
    } cases[] = {
        {"word with comment", "[main]\nlog level = debug ; verbose\n", "main", 5},
        {"digit, no blanks", "[main]\nlog level=4", "main", 5},
        {"none", "[main]\nlog level = none\n", "main", 0},
        {"0", "[main]\nlog level = 0\n", "main", 0},
        {"error", "[main]\nlog level = error\n", "main", 2},
        {"1", "[main]\nlog level = 1\n", "main", 2},
        {"warning", "[main]\nlog level = warning\n", "main", 3},
        {"2", "[main]\nlog level = 2\n", "main", 3},
        {"info", "[main]\nlog level = info\n", "main", 4},
        {"3", "[main]\nlog level = 3\n", "main", 4},
        {"hash comment", "# top\n[main] # section\nlog level = info # why\n", "main", 4},
        {"blanks and tabs", "  \t[main]  \n\t log level \t=\t warning  \n", "main", 3},
        {"CRLF", "[main]\r\nlog level = info\r\n\r\n", "main", 4},
        {"other keys and sections", "[other]\nlog level = error\nno equals here\n"
                                    "[main]\nfoo = bar\nLog Level = 1\nlog level = 3\n",
         "main", 4},
        {"section after others", "[a]\n[b]\nx\n[main]\nlog level=2\n[c]\n", "main", 3},
        {"blanks in the header", "[ main ]\nlog level = 4\n", " main ", 5},
        {"empty section name", "[]\nlog level = 4\n", "", 5},
        {"zero byte ends the text", std::string("[main]\nlog level=4\n\0[bad", 24), "main", 5},
        {"last line without newline", "[main]\nlog level = debug", "main", 5},

        {"empty file", "", "main", -ENOENT},
        {"comments and blanks only", "; a\n\n   \n# b\n", "main", -ENOENT},
        {"section absent", "[other]\nlog level = 4\n", "main", -ENOENT},
        {"key of other case", "[main]\nLog Level = 4\n", "main", -ENOENT},
        {"key with two blanks", "[main]\nlog  level = 4\n", "main", -ENOENT},
        {"blanks do not name main", "[ main ]\nlog level = 4\n", "main", -ENOENT},
        {"names are case-sensitive", "[Main]\nlog level = 4\n", "main", -ENOENT},
        {"line without = elsewhere", "[other]\njunk\n[main]\n", "main", -ENOENT},

        {"value 5", "[main]\nlog level = 5\n", "main", -EINVAL},
        {"value Debug", "[main]\nlog level = Debug\n", "main", -EINVAL},
        {"value with = inside is checked", "[main]\nlog level = 1 = 2\n", "main", -EINVAL},
        {"empty value", "[main]\nlog level =\n", "main", -EINVAL},
        {"value only a comment", "[main]\nlog level = ;debug\n", "main", -EINVAL},
        {"text after ]", "[main]\nlog level = 4\n[x] y\n", "main", -EINVAL},
        {"text after ] first", "[x]y\n[main]\nlog level = 4\n", "main", -EINVAL},
        {"no ]", "[main\nlog level = 4\n", "main", -EINVAL},
        {"key before any header", "log level = 4\n[main]\nlog level = 4\n", "main", -EINVAL},
        {"other key before any header", "a=b\n[main]\nlog level = 4\n", "main", -EINVAL},
        {"wanted section twice", "[main]\nlog level = 4\n[x]\n[main]\n", "main", -EINVAL},
        {"key twice", "[main]\nlog level = 4\nlog level = 4\n", "main", -EINVAL},
        {"line without =", "[main]\nlog level = 4\njunk\n", "main", -EINVAL},
    };
    // Each case is labelled with its name, so a failing expectation identifies the case in the
    // output.
    for (const auto &c : cases)
        EXPECT_EQ(log_read_level_from_config(write_file(c.text).c_str(), c.section), c.expected)
            << c.what;
}

TEST_F(LogConfigTest, FileErrorsAreNegatedErrno)
{
    // A file that cannot be opened surfaces as the negated errno, here -ENOENT, the same code an
    // absent section gives.
    EXPECT_EQ(log_read_level_from_config((dir + "/missing.ini").c_str(), "main"), -ENOENT);
    std::string path = write_file("[main]\nlog level = 4\n");
    {
        // With the first allocation failing the read reports -ENOMEM; reading the same file again
        // afterwards gives 5, so the failure left nothing behind.
        vqtest::AllocFailure fail(1);
        EXPECT_EQ(log_read_level_from_config(path.c_str(), "main"), -ENOMEM);
    }
    EXPECT_EQ(log_read_level_from_config(path.c_str(), "main"), 5);
}

TEST_F(LogConfigTest, ReadsLargeFilesWhole)
{
    std::string text = "[main]\n";
    // Each padding line is about 35 bytes, putting the key some 700 KB into the file.
    for (int i = 0; i < 20000; i++)
        text += "; padding comment line number " + std::to_string(i) + "\n";
    text += "log level = warning\n";
    EXPECT_EQ(log_read_level_from_config(write_file(text).c_str(), "main"), 3);
}

} // namespace
