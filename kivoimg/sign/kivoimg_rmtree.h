// Removing a directory whatever a program left in it, also from a signal handler.
#ifndef KIVOIMG_RMTREE_H
#define KIVOIMG_RMTREE_H

// Remove the directory path and everything in it: files, links (never
// followed), and directories to KIVO_RMTREE_DEPTH_MAX levels, each made
// writable first (the program that filled it may have closed one). Only
// system calls with fixed buffers on the stack: async-signal-safe. True
// when path is gone (also when it never was).
bool bKivoRemoveTree(const char *path);

// Directory levels below path that bKivoRemoveTree goes into; each takes a
// KIVO_RMTREE_BUF_BYTES buffer on the stack.
constexpr int KIVO_RMTREE_DEPTH_MAX = 32;
constexpr unsigned KIVO_RMTREE_BUF_BYTES = 1024U;

#endif
