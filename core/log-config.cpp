// The log level reader: "log level" under a section of an INI-style file.
#include "log.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "internal.h"

/* Cuts the line at its first ';' or '#' and trims white space at both ends, in place. */
static char *config_trim(char *line)
{
    // Cuts at the first ';' or '#' anywhere in the line, so neither can appear in a section name,
    // key or value.
    line[strcspn(line, ";#")] = '\0';
    while (isspace((unsigned char)*line))
        line++;
    char *end = line + strlen(line);
    while (end > line && isspace((unsigned char)end[-1]))
        end--;
    *end = '\0';
    return line;
}

static int log_level_parse(const char *value)
{
    static const struct {
        const char *word;
        const char *digit;
        int level;
    } table[] = {
        {"none", "0", LOG_LEVEL_NONE},     {"error", "1", LOG_LEVEL_ERROR},
        {"warning", "2", LOG_LEVEL_WARNING}, {"info", "3", LOG_LEVEL_INFO},
        {"debug", "4", LOG_LEVEL_DEBUG},
    };
    // Accepts the word or its digit, e.g. "debug" or "4"; anything else, including other letter
    // case, gives -EINVAL.
    for (const auto &entry : table)
        if (strcmp(value, entry.word) == 0 || strcmp(value, entry.digit) == 0)
            return entry.level;
    return -EINVAL;
}

/* One pass over every line, cutting the text in place; the first error ends it. */
static int config_find_log_level(char *text, const char *section)
{
    // Stays -ENOENT when the file parses but the wanted section is absent or holds no log level.
    int result = -ENOENT;
    bool have_section = false, in_wanted = false, seen_wanted = false, have_level = false;
    char *next = text;
    while (next != NULL) {
        char *line = next;
        next = strchr(line, '\n');
        if (next != NULL)
            *next++ = '\0';
        line = config_trim(line);
        if (*line == '\0')
            continue;

        if (*line == '[') {
            char *close = strchr(line + 1, ']');
            // The header must end at its ']' after trimming: "[main] x" is rejected.
            if (close == NULL || close[1] != '\0')
                return -EINVAL;
            *close = '\0';
            have_section = true;
            in_wanted = strcmp(line + 1, section) == 0;
            if (in_wanted) {
                // A second header with the wanted name is an error even if the first gave no
                // level.
                if (seen_wanted)
                    return -EINVAL;
                seen_wanted = true;
            }
            continue;
        }

        // A key line before any header is rejected, whatever section is wanted.
        if (!have_section)
            return -EINVAL;
        // Lines of other sections are skipped unchecked, so a line without '=' there passes.
        if (!in_wanted)
            continue;
        char *eq = strchr(line, '=');
        if (eq == NULL)
            return -EINVAL;
        *eq = '\0';
        if (strcmp(config_trim(line), "log level") != 0)
            continue;
        // A repeated log level key is an error, not an override.
        if (have_level)
            return -EINVAL;
        int level = log_level_parse(config_trim(eq + 1));
        if (level < 0)
            return level;
        have_level = true;
        result = level;
    }
    return result;
}

// Returns the level, 0 or more, or a negative errno value.
extern "C" int log_read_level_from_config(const char *path, const char *section)
{
    if (path == NULL || section == NULL)
        return -EINVAL;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;

    int rc;
    char *text = NULL;
    off_t length = lseek(fd, 0, SEEK_END);
    if (length < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        rc = -errno;
    } else if ((unsigned long long)length >= (unsigned long long)SIZE_MAX ||
               (text = static_cast<char *>(vq_malloc((size_t)length + 1))) == NULL) {
        // Also reached when the file is too large for length + 1 to fit in size_t.
        rc = -ENOMEM;
    } else {
        // A regular file hands over at most about 2 GiB per read: keep reading to the end.
        size_t got = 0, want = (size_t)length;
        rc = 0;
        while (got < want) {
            ssize_t n = read(fd, text + got, want - got);
            if (n < 0) {
                rc = -errno;
                break;
            }
            if (n == 0) {
                rc = -EIO; // the file shrank under us
                break;
            }
            got += (size_t)n;
        }
        if (rc == 0) {
            // The NUL lets config_find_log_level split lines with strchr.
            text[want] = '\0';
            rc = config_find_log_level(text, section);
        }
    }
    vq_free(text);
    close(fd);
    return rc;
}
