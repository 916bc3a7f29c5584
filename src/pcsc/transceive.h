#pragma once
// The transmit command: checks the reader, the caller's session and the signed command on the main thread, then
// hands the decrypted bundle to the transaction runner, whose worker sends the reply later with the same "i".

#include "host/command.h"

// No reply (handled without reply) once the transaction is queued; otherwise the refusal's error reply.
we_command_result* we_command_transceive(we_command_result* out, we_dispatch_context* context,
                                         const we_inbound* inbound);
