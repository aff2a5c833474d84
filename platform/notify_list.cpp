// The list of the detectors' notify-list paths.
#include "platform/notify_list.h"

#include <cstdlib>
#include <cstring>

list_head notify_list_path_root = LIST_HEAD_INIT(notify_list_path_root);

extern "C" int register_notify_list_path(const char *path)
{
    // A path of exactly 127 characters still fits, as the node's array has one more byte for the
    // terminator.
    if (!path || !path[0] || std::strlen(path) > NOTIFY_LIST_PATH_MAX)
        return -1;
    list_for_each_entry(n, &notify_list_path_root, notify_list_path_node, links)
        if (std::strcmp(n->path, path) == 0)
            return 0;
    // The zeroed node supplies the terminating NUL, which the memcpy below does not copy.
    auto *n = static_cast<notify_list_path_node *>(std::calloc(1, sizeof(notify_list_path_node)));
    if (!n)
        return -1;
    std::memcpy(n->path, path, std::strlen(path));
    list_add_tail(&n->links, &notify_list_path_root);
    return 0;
}

extern "C" int unregister_notify_list_path(const char *path)
{
    if (!path)
        return -1;
    list_for_each_entry(n, &notify_list_path_root, notify_list_path_node, links) {
        if (std::strcmp(n->path, path) == 0) {
            // Unlinked before it is freed, and the function returns at once: the loop would
            // otherwise step on through the freed node's links.
            list_del(&n->links);
            std::free(n);
            return 0;
        }
    }
    return -1;
}
