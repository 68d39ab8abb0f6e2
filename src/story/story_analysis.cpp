#include "story/story_analysis.h"
