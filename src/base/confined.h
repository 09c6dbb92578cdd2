// The one confined file opener: opens a path beneath a folder without ever leaving it. The project
// views read files through it, and the file-sync service serves the build context through it.
#pragma once

#include <string_view>

namespace zemko::base {

// What a symbolic link on the way, or at the end, does.
enum class LinkRule {
  FollowInside,  // a relative link is followed while it stays beneath the folder
  Refuse,        // any link is refused (ELOOP)
};

// Opens `rel` ("/"-separated and relative; "" or "." is the folder itself) beneath the folder open
// as `rootfd`, with `flags` (O_CLOEXEC is added). Returns the descriptor, or -1 with errno set:
// EXDEV when the path would leave the folder (an absolute name or link target, ".." above it),
// ELOOP for a link under LinkRule::Refuse or too many links, the system's error otherwise.
// Resolves with openat2 where the kernel offers it, else one element at a time by hand.
int OpenBeneath(int rootfd, std::string_view rel, int flags, LinkRule links);

namespace internal {
// Forces the element-by-element resolution even where openat2 exists (tests).
void ForceOpenBeneathByHand(bool on);
}  // namespace internal

}  // namespace zemko::base
