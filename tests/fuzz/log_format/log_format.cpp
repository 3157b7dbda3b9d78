// The logger's line format and rendering: a format, then a message, a source file and a
// function name, each ended by a zero byte (the last one by the input's end). An accepted
// format renders a message line and a hex dump of the input; every line handed to the
// writer is a string of its own, and a format with %m shows the message in it.
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_check.h"
#include "log.h"

namespace {

struct Written {
    std::string last;
    size_t lines = 0;
};

void writer(int, const char *text, void *ctx)
{
    Written *w = static_cast<Written *>(ctx);
    w->last = text; // a missing terminator reads past the buffer under ASan
    w->lines++;
}

std::string field(const uint8_t *&p, const uint8_t *end)
{
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(p, 0, end - p));
    const uint8_t *stop = zero != nullptr ? zero : end;
    std::string s(reinterpret_cast<const char *>(p), stop - p);
    p = zero != nullptr ? zero + 1 : end;
    return s;
}

// Whether the format renders the message: a %m item, not the text "%%m".
bool has_message_item(const std::string &format)
{
    for (size_t i = 0; i + 1 < format.size(); i++)
        if (format[i] == '%' && format[++i] == 'm')
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *p = data, *end = data + size;
    std::string format = field(p, end);
    std::string message = field(p, end);
    std::string file = field(p, end);
    std::string function = field(p, end);

    logger lg;
    if (log_init(&lg) != 0)
        vqfuzz::fail("log_init failed");
    Written w;
    log_set_writer(&lg, writer, &w);
    log_set_level(&lg, LOG_LEVEL_DUMP);
    if (log_set_format(&lg, format.c_str()) == 0) {
        __logx(&lg, LOG_LEVEL_INFO, file.c_str(), 42, function.c_str(), "%s", message.c_str());
        if (w.lines == 1 && has_message_item(format) &&
            w.last.find(message) == std::string::npos)
            vqfuzz::fail("message missing from the line");
        __logdump(&lg, LOG_LEVEL_DUMP, file.c_str(), 7, function.c_str(), data, size, "%s",
                  message.c_str());
    }
    log_deinit(&lg);
    return 0;
}
