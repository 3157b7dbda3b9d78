/* The channel bindings' header is C, as the client's own headers are. */
#include "vqrdpbr-channels.h"

int vqrdpbr_channels_header_c_compiles(void)
{
    return (int)(sizeof(dyn_plugin) + sizeof(plugin_data_record) + sizeof(blast_channel_def));
}
