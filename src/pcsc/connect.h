#pragma once
// The connect command: opens the caller's session on a reader and begins its security session.

#include "host/command.h"

constexpr uint64_t WE_CONNECT_TIMEOUT_MS = 30000;

// {"i":…,"d":ATRHEX,"sessionNonce":NONCE,"nextSessionCounter":N}, or an error reply.
we_command_result* we_command_connect(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound);
