// Intrusive doubly linked lists (a list head is embedded in each record).
#pragma once

#include <stddef.h>

typedef struct list_head {
    struct list_head *next, *prev;
} list_head;

#define LIST_HEAD_INIT(name) { &(name), &(name) }

static inline void list_init(list_head *h) { h->next = h->prev = h; }
static inline int list_empty(const list_head *h) { return h->next == h; }

static inline void list_insert_between(list_head *n, list_head *prev, list_head *next)
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}
// Inserts `n` right after `h` (at the head when `h` is the list head).
static inline void list_add(list_head *n, list_head *h) { list_insert_between(n, h, h->next); }
// Inserts `n` right before `h` (at the tail when `h` is the list head).
static inline void list_add_tail(list_head *n, list_head *h) { list_insert_between(n, h->prev, h); }
static inline void list_del(list_head *n)
{
    n->next->prev = n->prev;
    n->prev->next = n->next;
    n->next = n->prev = n;
}

#define list_entry(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)

#define list_for_each_entry(pos, head, type, member)                                                             \
    for (type *pos = list_entry((head)->next, type, member); &pos->member != (head);                           \
         pos = list_entry(pos->member.next, type, member))
#define list_for_each_entry_reverse(pos, head, type, member)                                                     \
    for (type *pos = list_entry((head)->prev, type, member); &pos->member != (head);                           \
         pos = list_entry(pos->member.prev, type, member))
// Safe against removal of `pos` inside the loop body.
#define list_for_each_entry_safe(pos, head, type, member)                                                        \
    for (type *pos = list_entry((head)->next, type, member),                                                     \
              *pos##_next = list_entry(pos->member.next, type, member);                                          \
         &pos->member != (head); pos = pos##_next, pos##_next = list_entry(pos->member.next, type, member))
