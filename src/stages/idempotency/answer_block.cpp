#include "stages/idempotency/answer_block.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace stages {

// The storage is given back without running a destructor.
static_assert(std::is_trivially_destructible_v<AnswerBlock>);

AnswerBlockPtr AnswerBlockPtr::make(std::string_view key, std::size_t bytesSize,
                                    std::uint32_t expiry) {
  AnswerBlockPtr p;
  // Storage from new[] is aligned for any object of its size, so the header may start it.
  p.storage_ = std::make_unique_for_overwrite<std::byte[]>(sizeof(AnswerBlock) + key.size() + bytesSize);
  AnswerBlock* block = new (p.storage_.get()) AnswerBlock;
  block->expiry = expiry;
  block->keySize = key.size();
  block->bytesSize = bytesSize;
  if (!key.empty()) std::memcpy(block->keyData(), key.data(), key.size());
  return p;
}

}  // namespace stages
