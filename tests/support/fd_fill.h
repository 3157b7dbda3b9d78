// Descriptors held so that the next ones a test makes get high numbers, as in a host
// process that has many descriptors of its own.
#pragma once

#include <string>
#include <vector>

namespace vqtest {

class DescriptorFill {
  public:
    // Raises the soft descriptor limit to at least min_limit (skip_reason() says why not),
    // then holds descriptors until every number below first_free is taken.
    DescriptorFill(int first_free, unsigned long min_limit);
    ~DescriptorFill(); // closes what it holds
    DescriptorFill(const DescriptorFill &) = delete;
    DescriptorFill &operator=(const DescriptorFill &) = delete;

    // Empty when the fill stands; else why it could not (for GTEST_SKIP or a failure).
    const std::string &skip_reason() const { return reason_; }

  private:
    std::vector<int> held_;
    std::string reason_;
};

} // namespace vqtest
