# The server list reader: documents from the list server.
protoc --cpp_out="$out/generated" -Ilauncher_web/serverlist launcher_web/serverlist/SvrList.proto
FUZZ_SOURCES=(tests/fuzz/serverlist_fuzz.cc launcher_web/serverlist/server_list.cc
              launcher_web/serverlist/server_list_fetch.cc "$out/generated/SvrList.pb.cc"
              platform/text.cc platform/net_address.cc -I/usr/include/libxml2)
FUZZ_LIBS=(-lxml2 -lprotobuf-lite -lcurl -lpthread)
fuzz_seed() {  # $1: corpus folder
  printf '%s' '<list><server><id>0x10</id><ip>1.2.3.4</ip><port>7</port><category sort="2">c</category><name raw_name="r">n</name><crowdness sort="1">b</crowdness><open sort="3">o</open><permission_mask>3</permission_mask><popup/></server><server><id>2</id><ip>1.2.3.5</ip><port>8</port><name>m</name><permission_mask>0</permission_mask></server></list>1' > "$1/two"
  printf '%s' '<!DOCTYPE a [<!ENTITY x "y">]><a>&x;</a>0' > "$1/dtd"
}
