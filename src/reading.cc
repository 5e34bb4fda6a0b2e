/*
 * Defines the fallback timing that readings share.
 */
#include "reading.h"

// Lets timing() return a valid object before timeWith is called.
NoTiming Reading::untimed_;
