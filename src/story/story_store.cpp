#include "story/story_store.h"
