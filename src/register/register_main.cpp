// fenu-bridge-register: registers fenu-bridge with the browsers (native-messaging host manifests).

#include <cstdio>

#include "register/register_tool.h"

int main(int argc, char** argv) {
  return we_register_main(argc, argv, stdout, stderr);
}
