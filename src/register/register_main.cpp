// fenu-bridge-register: registers fenu-bridge with the browsers (native-messaging host manifests).

#include <cstdio>

#include "foundation/io.h"
#include "register/register_tool.h"

int main(int argc, char** argv) {
  // Status lines and JSON are read by programs too: the same bytes on every platform.
  if (we_os_binary_stdio() != 0) return WE_REGISTER_REFUSED;
  return we_register_main(argc, argv, stdout, stderr);
}
