/*
 * Defines the one AppHandles object that the other folders share.
 */
#include "app/app.h"

AppHandles app;
