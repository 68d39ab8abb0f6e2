#include "story/procedural_world.h"
