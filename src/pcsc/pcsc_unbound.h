#pragma once
// The answer of every PC/SC command while no adapter or session table is bound.

#include "host/command.h"

we_command_result* we_command_pcsc_unbound(we_command_result* out, we_dispatch_context* context,
                                           const we_inbound* inbound);
