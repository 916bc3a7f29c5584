#pragma once
// The disconnect command: ends the caller's session on a reader, leaving the card in place.

#include "host/command.h"

// {"i":…}, or an error reply.
we_command_result* we_command_disconnect(we_command_result* out, we_dispatch_context* context,
                                         const we_inbound* inbound);
