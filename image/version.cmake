# Writes the version banner's source with the time of this build:
#   cmake -Din=<version.cpp.in> -Dout=<file> -Dbuilder=<text> -Dcc_version=<text> -P version.cmake
string(TIMESTAMP build_date "%a %b %d %H:%M:%S UTC %Y" UTC)
configure_file(${in} ${out} @ONLY)
