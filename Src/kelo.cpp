// MAC engine: the LoRaWAN 1.0 EU868 end device. The engine's jobs, its
// channel plan, frame building and decoding live in this file; for now it
// holds the engine's state record, which the radio driver already reads and
// writes.
#include "kelo.h"

DEFINE_KELO;
