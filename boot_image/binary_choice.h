#pragma once
// How the loader chooses its kernel, root pagers and root tasks from the records of a boot
// image, and what it warns about the records it does not load.  Over an abstract list of
// records, so that the loader (its module store) and the image builder's verify (a file it
// read) choose alike and word their warnings alike.
#include <stddef.h>
#include <stdint.h>

class Module_records
{
public:
  virtual unsigned count() const = 0;
  virtual unsigned kind(unsigned index) const = 0;   // Boot_image::Kind
  virtual const char *name(unsigned index) const = 0;
  // Whether the record's "nodes" attribute names node (no attribute: every node).  A
  // malformed item is reported ("Invalid 'nodes' range: ITEM") unless quiet.
  virtual bool names_node(unsigned index, unsigned node, bool quiet) const = 0;

protected:
  ~Module_records() = default;
};

// The first record of kind that names node; -1 when none.
int first_module(Module_records const &records, unsigned kind, unsigned node);

// The warnings for every kernel, root pager and root task record that is not loaded: a second
// kernel (kernel: the index of the one loaded), and root pagers and root tasks that no node
// takes, because their "nodes" name none of the nodes first_node.. first_node + nodes - 1 or
// because an earlier record was taken for their node.  tessels[i] and roottasks[i] are the
// records taken for node first_node + i (-1: none).  Each warning goes to warn as one line,
// without "WARNING: " and newline.
typedef void (*Warning_sink)(void *context, const char *line);
void unloaded_binary_warnings(Module_records const &records, int kernel, unsigned first_node, unsigned nodes,
                              const int *tessels, const int *roottasks, Warning_sink warn, void *context);
