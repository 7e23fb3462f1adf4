// MAC engine: the LoRaWAN 1.0 EU868 end device, its state record and its
// public operations.
#pragma once

#include "oskelo.h"

// Parks the engine with the radio stopped, before the first job runs.
void KELO_init();
