// Program entry: wires the subsystems together in the start-up order.
#include "logger/logger.h"

int main() {
  logger::Init();
  LOGF("agent skeleton");
  return 0;
}
