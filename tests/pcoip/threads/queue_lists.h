// Reading a job queue's lists in tests, with their links checked both ways.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "dynqueue.h"

namespace vqtest {

inline std::vector<dynqueue_item *> items_of(const dynqueue_list &list)
{
    std::vector<dynqueue_item *> items;
    dynqueue_item *prev = nullptr;
    for (dynqueue_item *item = list.head; item; item = item->next) {
        EXPECT_EQ(item->prev, prev) << "broken back link";
        items.push_back(item);
        prev = item;
    }
    EXPECT_EQ(list.tail, prev) << "tail is not the last item";
    return items;
}

} // namespace vqtest
