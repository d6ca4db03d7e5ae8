# Concatenates the per-unit resource reports into one file.
set(all "# gfx1151 resource report: one line per kernel (VGPRs, SGPRs, scratch bytes/lane, spills, LDS bytes, waves/SIMD)\n")
foreach(f IN LISTS IN)
  file(READ "${f}" text)
  string(APPEND all "${text}")
endforeach()
file(WRITE "${OUT}" "${all}")
