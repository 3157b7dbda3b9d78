// vq-client: a headless FreeRDP 2 client (libfreerdp-client2, software GDI, no display) for
// end-to-end tests of channel add-ins.
//
//   vq-client [--addin-dir DIR] [--max-ms N] [--] FREERDP-ARGS...
//
// FREERDP-ARGS are xfreerdp's (/v:127.0.0.1:3389 /sec:tls /cert:ignore /vc:NAME,args
// /dvc:NAME ...). Add-ins named by /vc: and /dvc: are loaded from DIR (as libNAME-client.so)
// when found there, else from FreeRDP's own places: FreeRDP 2 by itself only looks in its
// compiled-in add-in directory, so tests can load a plug-in straight from the build tree.
// The client runs until the server ends the session, or gives up after N ms (default 20000).
//
// Exit status: 0 the server ended a session that had connected; 2 the connection failed;
// 3 the time ran out (the client disconnected itself); 1 bad arguments or set-up failure.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include <freerdp/addin.h>
#include <freerdp/client.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/primitives.h>
#include <winpr/synch.h>

// FreeRDP and WinPR keep process-lifetime allocations that LeakSanitizer would report at
// exit; only their frames are suppressed, never ours.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfreerdp\nleak:libwinpr\n";
}

// OpenSSL, which FreeRDP allocates its TLS objects through, has no frame pointers: unwind
// allocations fully so that those leaks show the FreeRDP frames the suppressions name.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

// FreeRDP is not instrumented: ThreadSanitizer sees its mallocs and frees but not the
// hand-offs between its threads, and would report those. Judge instrumented code only.
extern "C" const char *__tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

namespace {

std::string g_addin_dir;

PVIRTUALCHANNELENTRY load_addin(LPCSTR name, LPCSTR subsystem, LPCSTR type, DWORD flags)
{
    if (name && !subsystem && !type && !g_addin_dir.empty()) {
        std::string path = g_addin_dir + "/lib" + name + "-client.so";
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            // Loaded for the life of the process, as FreeRDP does with its own add-ins.
            void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!lib) {
                fprintf(stderr, "vq-client: %s\n", dlerror());
                return nullptr;
            }
            const char *entry = (flags & FREERDP_ADDIN_CHANNEL_DYNAMIC) ? "DVCPluginEntry"
                                : (flags & FREERDP_ADDIN_CHANNEL_ENTRYEX) ? "VirtualChannelEntryEx"
                                                                          : "VirtualChannelEntry";
            return reinterpret_cast<PVIRTUALCHANNELENTRY>(dlsym(lib, entry));
        }
    }
    return freerdp_channels_load_static_addin_entry(name, subsystem, type, flags);
}

BOOL post_connect(freerdp *instance) { return gdi_init(instance, PIXEL_FORMAT_XRGB32); }

void post_disconnect(freerdp *instance) { gdi_free(instance); }

BOOL pre_connect(freerdp *instance)
{
    return freerdp_client_load_addins(instance->context->channels, instance->settings);
}

// Never prompt: only /cert:ignore (or a trusted certificate) and TLS without NLA work.
BOOL no_authenticate(freerdp *, char **, char **, char **) { return FALSE; }

DWORD refuse_certificate(freerdp *, const char *, UINT16, const char *, const char *,
                         const char *, const char *, DWORD)
{
    return 0;
}

DWORD refuse_changed_certificate(freerdp *, const char *, UINT16, const char *, const char *,
                                 const char *, const char *, const char *, const char *,
                                 const char *, DWORD)
{
    return 0;
}

BOOL client_new(freerdp *instance, rdpContext *)
{
    instance->PreConnect = pre_connect;
    instance->PostConnect = post_connect;
    instance->PostDisconnect = post_disconnect;
    instance->Authenticate = no_authenticate;
    instance->VerifyCertificateEx = refuse_certificate;
    instance->VerifyChangedCertificateEx = refuse_changed_certificate;
    return TRUE;
}

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int usage()
{
    fprintf(stderr, "usage: vq-client [--addin-dir DIR] [--max-ms N] [--] FREERDP-ARGS...\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    long long max_ms = 20000;
    std::vector<char *> args{argv[0]};
    int i = 1;
    for (; i < argc; i++) {
        if (!strcmp(argv[i], "--addin-dir") && i + 1 < argc) {
            g_addin_dir = argv[++i];
        } else if (!strcmp(argv[i], "--max-ms") && i + 1 < argc) {
            max_ms = atoll(argv[++i]);
        } else if (!strcmp(argv[i], "--")) {
            i++;
            break;
        } else if (!strncmp(argv[i], "--", 2)) {
            return usage();
        } else {
            break;
        }
    }
    for (; i < argc; i++)
        args.push_back(argv[i]);
    if (args.size() < 2 || max_ms <= 0)
        return usage();

    // The optimised-primitives probe costs over a second at start-up; plain CPU routines
    // are all a session without graphics needs.
    primitives_set_hints(PRIMITIVES_ONLY_CPU);

    RDP_CLIENT_ENTRY_POINTS ep;
    memset(&ep, 0, sizeof ep);
    ep.Version = RDP_CLIENT_INTERFACE_VERSION;
    ep.Size = sizeof(RDP_CLIENT_ENTRY_POINTS_V1);
    ep.ContextSize = sizeof(rdpContext);
    ep.ClientNew = client_new;
    rdpContext *context = freerdp_client_context_new(&ep);
    if (!context) {
        fprintf(stderr, "vq-client: cannot create the client context\n");
        return 1;
    }
    // After the context: creating it registers FreeRDP's own provider, which ours replaces
    // (and falls back to).
    freerdp_register_addin_provider(load_addin, 0);

    int rc = 1;
    DWORD status = freerdp_client_settings_parse_command_line(
        context->settings, static_cast<int>(args.size()), args.data(), FALSE);
    if (status != 0) {
        freerdp_client_settings_command_line_status_print(context->settings, status,
                                                          static_cast<int>(args.size()),
                                                          args.data());
        freerdp_client_context_free(context);
        return 1;
    }
    context->settings->SoftwareGdi = TRUE;

    if (freerdp_client_start(context) != 0) {
        fprintf(stderr, "vq-client: cannot start the client\n");
        freerdp_client_context_free(context);
        return 1;
    }
    freerdp *instance = context->instance;
    long long deadline = now_ms() + max_ms;
    if (!freerdp_connect(instance)) {
        fprintf(stderr, "vq-client: connection failed (error 0x%08X)\n",
                freerdp_get_last_error(context));
        rc = 2;
    } else {
        rc = 0;
        // freerdp_connect can return with server data already read off the socket (the
        // first channel data right after activation): handle it before the first wait,
        // which would not wake for it.
        bool alive = freerdp_check_event_handles(context);
        while (alive && !freerdp_shall_disconnect(instance)) {
            long long left = deadline - now_ms();
            if (left <= 0) {
                fprintf(stderr, "vq-client: no end of session after %lld ms\n", max_ms);
                rc = 3;
                break;
            }
            HANDLE handles[MAXIMUM_WAIT_OBJECTS];
            DWORD n = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS);
            if (n == 0) {
                fprintf(stderr, "vq-client: no event handles\n");
                rc = 1;
                break;
            }
            // At most 100 ms per wait, as xfreerdp does: FreeRDP 2 may hold work that no
            // handle announces.
            DWORD slice = left < 100 ? static_cast<DWORD>(left) : 100;
            if (WaitForMultipleObjects(n, handles, FALSE, slice) == WAIT_FAILED) {
                fprintf(stderr, "vq-client: wait failed\n");
                rc = 1;
                break;
            }
            // Fails once the server has ended the session: the normal way out.
            alive = freerdp_check_event_handles(context);
        }
        freerdp_disconnect(instance);
    }
    freerdp_client_stop(context);
    freerdp_client_context_free(context);
    return rc;
}
