#pragma once
// The native-messaging host name; both programs derive the key store's credential names from it.
constexpr const char WE_HOST_NAME[] = "org.fenu.bridge";
