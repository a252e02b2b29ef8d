// Counts the process's open descriptors, to show that a test left no
// socket open.
#ifndef KARVEL_TESTS_FD_COUNT_H
#define KARVEL_TESTS_FD_COUNT_H

#include <dirent.h>

inline int open_descriptor_count() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') count++;
        closedir(dir);
    }
    return count - 1; // the directory's own descriptor
}

#endif
