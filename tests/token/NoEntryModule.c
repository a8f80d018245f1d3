/* A shared library that loads but offers no C_GetFunctionList. */
int tarvik_noentry_marker(void) { return 0; }
