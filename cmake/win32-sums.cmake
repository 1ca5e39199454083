# cmake -DDIR=folder -P win32-sums.cmake: writes DIR/SHA256SUMS, the SHA-256
# of every other file below DIR (subfolders too) in the form sha256sum -c
# reads ("HASH  PATH"), in byte order of the paths.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(out "")
foreach(f ${files})
  file(SHA256 ${DIR}/${f} hash)
  string(APPEND out "${hash}  ${f}\n")
endforeach()
file(WRITE ${DIR}/SHA256SUMS "${out}")
