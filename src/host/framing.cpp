/*
 * Classifies an announced payload length; exactly WE_FRAME_MAX_PAYLOAD still fits.
 */
#include "host/framing.h"

int we_frame_classify_prefix(uint32_t length) {
  if (length == 0) return 1;
  return length > WE_FRAME_MAX_PAYLOAD ? 2 : 0;
}
