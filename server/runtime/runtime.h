#pragma once
// The C++ run-time support of the freestanding loader that is not tied to a C library name.
#include <stddef.h>

// Calls each entry of the initialisation table [begin, end) in order, skipping null entries.
// The entry code runs it once, after relocation, over the linker script's
// __init_array_start/__init_array_end.
void run_static_initialisers(void (*const *begin)(), void (*const *end)());

// The diagnostic of the delete operators: the loader has no heap, so a delete frees nothing and
// only reports the object ("cxa pure delete operator called for object @ADDR[ size SIZE]").
void report_delete(void *object);
void report_delete(void *object, size_t size);
