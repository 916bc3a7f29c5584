#pragma once
// The host's own versions and the version command.

#include "host/command.h"

constexpr const char WE_BRIDGE_VERSION[] = "1.0.0";
constexpr const char WE_CONTRACT_VERSION[] = "v1";
constexpr const char WE_MINIMUM_EXTENSION_VERSION[] = "1.0.0";

void we_version_source_from_release(we_dispatch_context* context);
// {"i":…,"verNat":…,"contractNat":…,"minimumExtensionForBridge":…}; no reply (flag 0) when out of memory.
we_command_result* we_command_version(we_command_result* out, we_dispatch_context* context, const we_inbound* inbound);
