// The shared library's translation unit. Its exported surface is the flat C
// ABI only; everything else is built with hidden visibility.
