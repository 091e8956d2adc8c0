// Anchors the test-support library; the shared fixtures live beside it.
#include "tests/support/scripted_seams.h"
