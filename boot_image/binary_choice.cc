// The loader's choice of binaries among the records, and its warnings for those left out.
#include "binary_choice.h"

#include <stdio.h>

#include "boot_image_format.h"

// Picks the record to load for a kind and node, then explains in warnings why other records stay
// out. first_module takes the lowest matching index, so record order decides between rivals.
// unloaded_binary_warnings works on finished picks: it compares each kernel, tessel and roottask
// record with them and hands the sink one line for each record left out. Neither function keeps
// state between calls.
int first_module(Module_records const &records, unsigned kind, unsigned node)
{
  for (unsigned i = 0; i < records.count(); ++i)
    if (records.kind(i) == kind && records.names_node(i, node, false))
      return int(i);
  return -1;
}

void unloaded_binary_warnings(Module_records const &records, int kernel, unsigned first_node, unsigned nodes,
                              const int *tessels, const int *roottasks, Warning_sink warn, void *context)
{
  char line[256];
  for (unsigned i = 0; i < records.count(); ++i) {
    unsigned const kind = records.kind(i);
    const char *name = records.name(i);
    if (kind == Boot_image::Kind_kernel) {
      if (int(i) != kernel) {
        snprintf(line, sizeof line, "Module %u '%s' is a second kernel and is not loaded: the kernel is module %d '%s'",
                 i, name, kernel, records.name(unsigned(kernel)));
        warn(context, line);
      }
      continue;
    }
    if (kind != Boot_image::Kind_tessel && kind != Boot_image::Kind_roottask)
      continue;
    bool const tessel = kind == Boot_image::Kind_tessel;
    const char *what = tessel ? "tessel" : "roottask";
    const int *taken = tessel ? tessels : roottasks;
    bool used = false;
    int node_named = -1;
    // first_module asks with quiet false, so asking quietly here keeps a malformed item from being
    // reported again.
    for (unsigned n = 0; n < nodes && !used; ++n) {
      used = taken[n] == int(i);
      if (node_named < 0 && records.names_node(i, first_node + n, true))
        node_named = int(n);
    }
    if (used)
      continue;
    if (node_named < 0) {
      if (nodes == 1)
        snprintf(line, sizeof line, "Module %u '%s' (%s) is not loaded: its 'nodes' do not name node %u", i, name,
                 what, first_node);
      else
        snprintf(line, sizeof line, "Module %u '%s' (%s) is not loaded: its 'nodes' name none of the nodes %u-%u",
                 i, name, what, first_node, first_node + nodes - 1);
    } else {
      // This is a valid index as long as the arrays hold first_module's picks: a record naming the
      // node means one of its kind was found there.
      int const first = taken[node_named];
      snprintf(line, sizeof line,
               "Module %u '%s' is a second %s for node %u and is not loaded: node %u's is module %d '%s'", i, name,
               what, first_node + node_named, first_node + node_named, first, records.name(unsigned(first)));
    }
    warn(context, line);
  }
}
