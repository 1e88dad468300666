// Darwin's sockets: no accept4 (accept, then fcntl), and SO_NOSIGPIPE where Linux has MSG_NOSIGNAL.
#include_next <sys/socket.h>
#ifndef ORVALIN_SDK_SYS_SOCKET_H
#define ORVALIN_SDK_SYS_SOCKET_H
#include <unavailable.h>
#define SO_NOSIGPIPE 0x1022
__BEGIN_DECLS
extern int accept4(int __fd, __SOCKADDR_ARG __addr, socklen_t* __restrict __addr_len, int __flags)
    ORVALIN_NOT_ON_DARWIN("accept, then fcntl");
extern int recvmmsg(int __fd, struct mmsghdr* __vmessages, unsigned int __vlen, int __flags,
                    struct timespec* __tmo) ORVALIN_NOT_ON_DARWIN("recvmsg");
extern int sendmmsg(int __fd, struct mmsghdr* __vmessages, unsigned int __vlen, int __flags)
    ORVALIN_NOT_ON_DARWIN("sendmsg");
__END_DECLS
#endif
