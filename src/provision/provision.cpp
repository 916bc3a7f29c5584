// fenu-bridge-provision: installs and removes the key records that fenu-bridge reads.

#include <sodium.h>

#include "auth/key_store.h"
#include "foundation/io.h"
#include "provision/provision_main.h"

int main(int argc, char** argv) {
  if (sodium_init() < 0) return WE_PROVISION_FAILED;
  we_stream input;
  we_stream output;
  we_os_fd_stream(0, &input);
  we_os_fd_stream(1, &output);
  return we_provision_main(argc, argv, &input, &output, we_key_store_platform());
}
