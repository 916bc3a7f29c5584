#pragma once
// Routes accepted messages: command numbers to handlers, acknowledgements to the transaction runner.

#include "host/command.h"
#include "host/validation.h"

void we_dispatch_context_init(we_dispatch_context* context);
void we_dispatch_context_bind_pcsc(we_dispatch_context* context, const we_pcsc_binding* binding);
we_command_result* we_dispatch(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound);
