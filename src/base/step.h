#pragma once

namespace litseek {

// What the body of an iterator answers: carry on with the next item, or end
// the iteration here. Never a bare bool, so a reader need not guess.
enum class [[nodiscard]] Step { go_on, stop };

}  // namespace litseek
