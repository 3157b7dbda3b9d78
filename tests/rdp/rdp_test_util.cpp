/*
 * Connects the test harness to the plug-in's logger and packet-writer hook. LogCapture points
 * rdp_logger's writer at itself, viewed as a CapturedLines. RecordingWriter installs a static
 * function as io_nl_write, and that function reaches the most recently constructed instance
 * through a file-scope pointer; destroying any instance clears the hook. read_armed inspects an
 * evt's handler list.
 */
#include "rdp_test_util.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

#include "alloc.h"

namespace rdptest {

// ---- LogCapture ----

void LogCapture::attach(int level, bool init)
{
    if (init)
        log_init(&rdp_logger);
    log_set_format(&rdp_logger, "%v: %F:%l: %m%n");
    log_set_writer(&rdp_logger, &LogCapture::write, static_cast<vqtest::CapturedLines *>(this));
    log_set_level(&rdp_logger, level);
}

void LogCapture::detach() { log_set_writer(&rdp_logger, NULL, NULL); }

// ---- RecordingWriter ----

static RecordingWriter *current_writer = nullptr;

RecordingWriter::RecordingWriter()
{
    // The static write has no object of its own, so every packet goes to the instance constructed
    // last.
    current_writer = this;
    io_nl_write = &RecordingWriter::write;
}

RecordingWriter::~RecordingWriter()
{
    io_nl_write = NULL;
    current_writer = nullptr;
}

int RecordingWriter::write(void *packet, uint32_t size, void *user_data)
{
    // The user data is the packet itself; the writer owns it from here on.
    EXPECT_EQ(packet, user_data);
    // The packet is parsed from a copy before vq_free releases it, so the record never points into
    // freed memory.
    current_writer->packets.push_back(parse(std::string(static_cast<char *>(packet), size)));
    vq_free(packet);
    return current_writer->result;
}

std::vector<Packet> RecordingWriter::take()
{
    std::vector<Packet> out;
    out.swap(packets);
    return out;
}

bool read_armed(evt *ev, int fd)
{
    evt_handler *h;
    TAILQ_FOREACH(h, &ev->handlers, entry) {
        // Only the first handler found for fd is consulted; an fd with no handler counts as not
        // armed.
        if (h->fd == fd)
            return (h->events & EVT_EVENT_READ) != 0;
    }
    return false;
}

} // namespace rdptest
