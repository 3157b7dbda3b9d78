// What a death test expects of a failed vq_assert.
#pragma once

#include <string.h>

#include <string>

namespace vqtest {

// A pattern for the report "file:line: function: Assertion `text' failed", any line, the
// text's own regex characters escaped.
inline std::string assertion_report(const char *file, const char *function, const char *text)
{
    std::string out = std::string(file) + ":[0-9]+: " + function + ": Assertion `";
    for (const char *p = text; *p; ++p) {
        if (strchr(".[]{}()\\*+?|^$", *p))
            out += '\\';
        out += *p;
    }
    return out + "' failed";
}

} // namespace vqtest
