/* The o32 system-call table: for each call number from 4000 the routine
 * and the stack-argument word, (number of arguments - 5) * 4, negative for
 * calls that take all their arguments in registers.
 *
 * Every routine named here is also given a weak definition that answers
 * "not implemented", so a row starts to work the moment its subsystem
 * defines the routine and no row ever points at nothing. */
#include <asm/asm.h>
#include <asm/regdef.h>

    .set    noreorder

    .text
    .align  2
LEAF(__sys_not_built)
    j       sys_ni_syscall
    nop
END(__sys_not_built)

    .macro  weak_syscall name
    .weak   \name
    .type   \name, @function
    .set    \name, __sys_not_built
    .endm

    .macro  sys name nargs
    .word   \name
    .word   (\nargs - 5) * 4
    .endm

    weak_syscall sys_fork
    weak_syscall sys_clone
    weak_syscall sys_exit
    weak_syscall sys_read
    weak_syscall sys_write
    weak_syscall sys_open
    weak_syscall sys_close
    weak_syscall sys_waitpid
    weak_syscall sys_creat
    weak_syscall sys_link
    weak_syscall sys_unlink
    weak_syscall sys_execve
    weak_syscall sys_chdir
    weak_syscall sys_time
    weak_syscall sys_mknod
    weak_syscall sys_chmod
    weak_syscall sys_lchown
    weak_syscall sys_lseek
    weak_syscall sys_getpid
    weak_syscall sys_mount
    weak_syscall sys_oldumount
    weak_syscall sys_setuid
    weak_syscall sys_getuid
    weak_syscall sys_stime
    weak_syscall sys_ptrace
    weak_syscall sys_alarm
    weak_syscall sys_pause
    weak_syscall sys_utime
    weak_syscall sys_access
    weak_syscall sys_nice
    weak_syscall sys_sync
    weak_syscall sys_kill
    weak_syscall sys_rename
    weak_syscall sys_mkdir
    weak_syscall sys_rmdir
    weak_syscall sys_dup
    weak_syscall sys_times
    weak_syscall sys_brk
    weak_syscall sys_setgid
    weak_syscall sys_getgid
    weak_syscall sys_geteuid
    weak_syscall sys_getegid
    weak_syscall sys_umount
    weak_syscall sys_ioctl
    weak_syscall sys_fcntl
    weak_syscall sys_setpgid
    weak_syscall sys_olduname
    weak_syscall sys_umask
    weak_syscall sys_chroot
    weak_syscall sys_ustat
    weak_syscall sys_dup2
    weak_syscall sys_getppid
    weak_syscall sys_getpgrp
    weak_syscall sys_setsid
    weak_syscall sys_sigaction
    weak_syscall sys_sgetmask
    weak_syscall sys_ssetmask
    weak_syscall sys_setreuid
    weak_syscall sys_setregid
    weak_syscall sys_sigsuspend
    weak_syscall sys_sigpending
    weak_syscall sys_sethostname
    weak_syscall sys_setrlimit
    weak_syscall sys_getrlimit
    weak_syscall sys_getrusage
    weak_syscall sys_gettimeofday
    weak_syscall sys_settimeofday
    weak_syscall sys_getgroups
    weak_syscall sys_setgroups
    weak_syscall sys_symlink
    weak_syscall sys_readlink
    weak_syscall sys_uselib
    weak_syscall sys_reboot
    weak_syscall sys_old_readdir
    weak_syscall sys_munmap
    weak_syscall sys_truncate
    weak_syscall sys_ftruncate
    weak_syscall sys_fchmod
    weak_syscall sys_fchown
    weak_syscall sys_getpriority
    weak_syscall sys_setpriority
    weak_syscall sys_statfs
    weak_syscall sys_fstatfs
    weak_syscall sys_socketcall
    weak_syscall sys_syslog
    weak_syscall sys_setitimer
    weak_syscall sys_getitimer
    weak_syscall sys_newstat
    weak_syscall sys_newlstat
    weak_syscall sys_newfstat
    weak_syscall sys_uname
    weak_syscall sys_vhangup
    weak_syscall sys_wait4
    weak_syscall sys_sysinfo
    weak_syscall sys_ipc
    weak_syscall sys_fsync
    weak_syscall sys_sigreturn
    weak_syscall sys_setdomainname
    weak_syscall sys_newuname
    weak_syscall sys_adjtimex
    weak_syscall sys_mprotect
    weak_syscall sys_sigprocmask
    weak_syscall sys_init_module
    weak_syscall sys_delete_module
    weak_syscall sys_getpgid
    weak_syscall sys_fchdir
    weak_syscall sys_bdflush
    weak_syscall sys_sysfs
    weak_syscall sys_personality
    weak_syscall sys_setfsuid
    weak_syscall sys_setfsgid
    weak_syscall sys_llseek
    weak_syscall sys_getdents
    weak_syscall sys_select
    weak_syscall sys_flock
    weak_syscall sys_msync
    weak_syscall sys_readv
    weak_syscall sys_writev
    weak_syscall sys_cacheflush
    weak_syscall sys_getsid
    weak_syscall sys_fdatasync
    weak_syscall sys_sysctl
    weak_syscall sys_mlock
    weak_syscall sys_munlock
    weak_syscall sys_mlockall
    weak_syscall sys_munlockall
    weak_syscall sys_sched_setparam
    weak_syscall sys_sched_getparam
    weak_syscall sys_sched_setscheduler
    weak_syscall sys_sched_getscheduler
    weak_syscall sys_sched_yield
    weak_syscall sys_sched_get_priority_max
    weak_syscall sys_sched_get_priority_min
    weak_syscall sys_sched_rr_get_interval
    weak_syscall sys_nanosleep
    weak_syscall sys_mremap
    weak_syscall sys_accept
    weak_syscall sys_bind
    weak_syscall sys_connect
    weak_syscall sys_getpeername
    weak_syscall sys_getsockname
    weak_syscall sys_getsockopt
    weak_syscall sys_listen
    weak_syscall sys_recv
    weak_syscall sys_recvfrom
    weak_syscall sys_recvmsg
    weak_syscall sys_send
    weak_syscall sys_sendmsg
    weak_syscall sys_sendto
    weak_syscall sys_setsockopt
    weak_syscall sys_shutdown
    weak_syscall sys_socket
    weak_syscall sys_socketpair
    weak_syscall sys_setresuid
    weak_syscall sys_getresuid
    weak_syscall sys_poll
    weak_syscall sys_setresgid
    weak_syscall sys_getresgid
    weak_syscall sys_prctl
    weak_syscall sys_rt_sigreturn
    weak_syscall sys_rt_sigaction
    weak_syscall sys_rt_sigprocmask
    weak_syscall sys_rt_sigpending
    weak_syscall sys_rt_sigtimedwait
    weak_syscall sys_rt_sigqueueinfo
    weak_syscall sys_rt_sigsuspend
    weak_syscall sys_pread64
    weak_syscall sys_pwrite64
    weak_syscall sys_chown
    weak_syscall sys_getcwd
    weak_syscall sys_capget
    weak_syscall sys_capset
    weak_syscall sys_sigaltstack
    weak_syscall sys_sendfile
    weak_syscall sys_truncate64
    weak_syscall sys_ftruncate64
    weak_syscall sys_stat64
    weak_syscall sys_lstat64
    weak_syscall sys_fstat64
    weak_syscall sys_pivot_root
    weak_syscall sys_mincore
    weak_syscall sys_madvise
    weak_syscall sys_getdents64
    weak_syscall sys_fcntl64
    weak_syscall sys_gettid
    weak_syscall sys_readahead
    weak_syscall sys_setxattr
    weak_syscall sys_lsetxattr
    weak_syscall sys_fsetxattr
    weak_syscall sys_getxattr
    weak_syscall sys_lgetxattr
    weak_syscall sys_fgetxattr
    weak_syscall sys_listxattr
    weak_syscall sys_llistxattr
    weak_syscall sys_flistxattr
    weak_syscall sys_removexattr
    weak_syscall sys_lremovexattr
    weak_syscall sys_fremovexattr
    weak_syscall sys_tkill
    weak_syscall sys_sendfile64
    weak_syscall sys_futex
    weak_syscall sys_sched_setaffinity
    weak_syscall sys_sched_getaffinity
    weak_syscall sys_io_setup
    weak_syscall sys_io_destroy
    weak_syscall sys_io_getevents
    weak_syscall sys_io_submit
    weak_syscall sys_io_cancel
    weak_syscall sys_exit_group
    weak_syscall sys_epoll_create
    weak_syscall sys_epoll_ctl
    weak_syscall sys_epoll_wait
    weak_syscall sys_remap_file_pages
    weak_syscall sys_set_tid_address
    weak_syscall sys_restart_syscall
    weak_syscall sys_fadvise64_64
    weak_syscall sys_statfs64
    weak_syscall sys_fstatfs64
    weak_syscall sys_timer_create
    weak_syscall sys_timer_settime
    weak_syscall sys_timer_gettime
    weak_syscall sys_timer_getoverrun
    weak_syscall sys_timer_delete
    weak_syscall sys_clock_settime
    weak_syscall sys_clock_gettime
    weak_syscall sys_clock_getres
    weak_syscall sys_clock_nanosleep
    weak_syscall sys_tgkill
    weak_syscall sys_utimes
    weak_syscall sys_waitid
    weak_syscall sys_add_key
    weak_syscall sys_request_key
    weak_syscall sys_keyctl
    weak_syscall sys_inotify_init
    weak_syscall sys_inotify_add_watch
    weak_syscall sys_inotify_rm_watch
    weak_syscall sys_openat
    weak_syscall sys_mkdirat
    weak_syscall sys_mknodat
    weak_syscall sys_fchownat
    weak_syscall sys_futimesat
    weak_syscall sys_fstatat64
    weak_syscall sys_unlinkat
    weak_syscall sys_renameat
    weak_syscall sys_linkat
    weak_syscall sys_symlinkat
    weak_syscall sys_readlinkat
    weak_syscall sys_fchmodat
    weak_syscall sys_faccessat
    weak_syscall sys_pselect6
    weak_syscall sys_ppoll
    weak_syscall sys_unshare
    weak_syscall sys_splice
    weak_syscall sys_sync_file_range
    weak_syscall sys_tee
    weak_syscall sys_vmsplice
    weak_syscall sys_set_robust_list
    weak_syscall sys_get_robust_list
    weak_syscall sys_getcpu
    weak_syscall sys_epoll_pwait
    weak_syscall sys_ioprio_set
    weak_syscall sys_ioprio_get
    weak_syscall sys_utimensat
    weak_syscall sys_signalfd
    weak_syscall sys_eventfd
    weak_syscall sys_fallocate
    weak_syscall sys_timerfd_create
    weak_syscall sys_timerfd_gettime
    weak_syscall sys_timerfd_settime
    weak_syscall sys_signalfd4
    weak_syscall sys_eventfd2
    weak_syscall sys_epoll_create1
    weak_syscall sys_dup3
    weak_syscall sys_pipe2
    weak_syscall sys_inotify_init1
    weak_syscall sys_preadv
    weak_syscall sys_pwritev
    weak_syscall sys_rt_tgsigqueueinfo
    weak_syscall sys_accept4
    weak_syscall sys_recvmmsg
    weak_syscall sys_prlimit64
    weak_syscall sys_clock_adjtime
    weak_syscall sys_syncfs
    weak_syscall sys_sendmmsg
    weak_syscall sys_setns
    weak_syscall sys_finit_module

    .section .rodata
    .align  3
    .globl  sys_call_table
    .type   sys_call_table, @object
sys_call_table:
    sys sys_syscall                8   /* 4000 */
    sys sys_exit                   4   /* 4001 */
    sys __sys_fork                 4   /* 4002 */
    sys sys_read                   4   /* 4003 */
    sys sys_write                  4   /* 4004 */
    sys sys_open                   4   /* 4005 */
    sys sys_close                  4   /* 4006 */
    sys sys_waitpid                4   /* 4007 */
    sys sys_creat                  4   /* 4008 */
    sys sys_link                   4   /* 4009 */
    sys sys_unlink                 4   /* 4010 */
    sys sys_execve                 4   /* 4011 */
    sys sys_chdir                  4   /* 4012 */
    sys sys_time                   4   /* 4013 */
    sys sys_mknod                  4   /* 4014 */
    sys sys_chmod                  4   /* 4015 */
    sys sys_lchown                 4   /* 4016 */
    sys sys_ni_syscall             4   /* 4017 */
    sys sys_ni_syscall             4   /* 4018 */
    sys sys_lseek                  4   /* 4019 */
    sys sys_getpid                 4   /* 4020 */
    sys sys_mount                  5   /* 4021 */
    sys sys_oldumount              4   /* 4022 */
    sys sys_setuid                 4   /* 4023 */
    sys sys_getuid                 4   /* 4024 */
    sys sys_stime                  4   /* 4025 */
    sys sys_ptrace                 4   /* 4026 */
    sys sys_alarm                  4   /* 4027 */
    sys sys_ni_syscall             4   /* 4028 */
    sys sys_pause                  4   /* 4029 */
    sys sys_utime                  4   /* 4030 */
    sys sys_ni_syscall             4   /* 4031 */
    sys sys_ni_syscall             4   /* 4032 */
    sys sys_access                 4   /* 4033 */
    sys sys_nice                   4   /* 4034 */
    sys sys_ni_syscall             4   /* 4035 */
    sys sys_sync                   4   /* 4036 */
    sys sys_kill                   4   /* 4037 */
    sys sys_rename                 4   /* 4038 */
    sys sys_mkdir                  4   /* 4039 */
    sys sys_rmdir                  4   /* 4040 */
    sys sys_dup                    4   /* 4041 */
    sys sysm_pipe                  4   /* 4042 */
    sys sys_times                  4   /* 4043 */
    sys sys_ni_syscall             4   /* 4044 */
    sys sys_brk                    4   /* 4045 */
    sys sys_setgid                 4   /* 4046 */
    sys sys_getgid                 4   /* 4047 */
    sys sys_ni_syscall             4   /* 4048 */
    sys sys_geteuid                4   /* 4049 */
    sys sys_getegid                4   /* 4050 */
    sys sys_ni_syscall             4   /* 4051 */
    sys sys_umount                 4   /* 4052 */
    sys sys_ni_syscall             4   /* 4053 */
    sys sys_ioctl                  4   /* 4054 */
    sys sys_fcntl                  4   /* 4055 */
    sys sys_ni_syscall             4   /* 4056 */
    sys sys_setpgid                4   /* 4057 */
    sys sys_ni_syscall             4   /* 4058 */
    sys sys_olduname               4   /* 4059 */
    sys sys_umask                  4   /* 4060 */
    sys sys_chroot                 4   /* 4061 */
    sys sys_ustat                  4   /* 4062 */
    sys sys_dup2                   4   /* 4063 */
    sys sys_getppid                4   /* 4064 */
    sys sys_getpgrp                4   /* 4065 */
    sys sys_setsid                 4   /* 4066 */
    sys sys_sigaction              4   /* 4067 */
    sys sys_sgetmask               4   /* 4068 */
    sys sys_ssetmask               4   /* 4069 */
    sys sys_setreuid               4   /* 4070 */
    sys sys_setregid               4   /* 4071 */
    sys sys_sigsuspend             4   /* 4072 */
    sys sys_sigpending             4   /* 4073 */
    sys sys_sethostname            4   /* 4074 */
    sys sys_setrlimit              4   /* 4075 */
    sys sys_getrlimit              4   /* 4076 */
    sys sys_getrusage              4   /* 4077 */
    sys sys_gettimeofday           4   /* 4078 */
    sys sys_settimeofday           4   /* 4079 */
    sys sys_getgroups              4   /* 4080 */
    sys sys_setgroups              4   /* 4081 */
    sys sys_ni_syscall             4   /* 4082 */
    sys sys_symlink                4   /* 4083 */
    sys sys_ni_syscall             4   /* 4084 */
    sys sys_readlink               4   /* 4085 */
    sys sys_uselib                 4   /* 4086 */
    sys sys_swapon                 4   /* 4087 */
    sys sys_reboot                 4   /* 4088 */
    sys sys_old_readdir            4   /* 4089 */
    sys sys_mips_mmap              6   /* 4090 */
    sys sys_munmap                 4   /* 4091 */
    sys sys_truncate               4   /* 4092 */
    sys sys_ftruncate              4   /* 4093 */
    sys sys_fchmod                 4   /* 4094 */
    sys sys_fchown                 4   /* 4095 */
    sys sys_getpriority            4   /* 4096 */
    sys sys_setpriority            4   /* 4097 */
    sys sys_ni_syscall             4   /* 4098 */
    sys sys_statfs                 4   /* 4099 */
    sys sys_fstatfs                4   /* 4100 */
    sys sys_ni_syscall             4   /* 4101 */
    sys sys_socketcall             4   /* 4102 */
    sys sys_syslog                 4   /* 4103 */
    sys sys_setitimer              4   /* 4104 */
    sys sys_getitimer              4   /* 4105 */
    sys sys_newstat                4   /* 4106 */
    sys sys_newlstat               4   /* 4107 */
    sys sys_newfstat               4   /* 4108 */
    sys sys_uname                  4   /* 4109 */
    sys sys_ni_syscall             4   /* 4110 */
    sys sys_vhangup                4   /* 4111 */
    sys sys_ni_syscall             4   /* 4112 */
    sys sys_ni_syscall             4   /* 4113 */
    sys sys_wait4                  4   /* 4114 */
    sys sys_swapoff                4   /* 4115 */
    sys sys_sysinfo                4   /* 4116 */
    sys sys_ipc                    6   /* 4117 */
    sys sys_fsync                  4   /* 4118 */
    sys sys_sigreturn              4   /* 4119 */
    sys __sys_clone                6   /* 4120 */
    sys sys_setdomainname          4   /* 4121 */
    sys sys_newuname               4   /* 4122 */
    sys sys_ni_syscall             4   /* 4123 */
    sys sys_adjtimex               4   /* 4124 */
    sys sys_mprotect               4   /* 4125 */
    sys sys_sigprocmask            4   /* 4126 */
    sys sys_ni_syscall             4   /* 4127 */
    sys sys_init_module            5   /* 4128 */
    sys sys_delete_module          4   /* 4129 */
    sys sys_ni_syscall             4   /* 4130 */
    sys sys_ni_syscall             4   /* 4131 */
    sys sys_getpgid                4   /* 4132 */
    sys sys_fchdir                 4   /* 4133 */
    sys sys_bdflush                4   /* 4134 */
    sys sys_sysfs                  4   /* 4135 */
    sys sys_personality            4   /* 4136 */
    sys sys_ni_syscall             4   /* 4137 */
    sys sys_setfsuid               4   /* 4138 */
    sys sys_setfsgid               4   /* 4139 */
    sys sys_llseek                 5   /* 4140 */
    sys sys_getdents               4   /* 4141 */
    sys sys_select                 5   /* 4142 */
    sys sys_flock                  4   /* 4143 */
    sys sys_msync                  4   /* 4144 */
    sys sys_readv                  4   /* 4145 */
    sys sys_writev                 4   /* 4146 */
    sys sys_cacheflush             4   /* 4147 */
    sys sys_cachectl               4   /* 4148 */
    sys sys_sysmips                4   /* 4149 */
    sys sys_ni_syscall             4   /* 4150 */
    sys sys_getsid                 4   /* 4151 */
    sys sys_fdatasync              4   /* 4152 */
    sys sys_sysctl                 4   /* 4153 */
    sys sys_mlock                  4   /* 4154 */
    sys sys_munlock                4   /* 4155 */
    sys sys_mlockall               4   /* 4156 */
    sys sys_munlockall             4   /* 4157 */
    sys sys_sched_setparam         4   /* 4158 */
    sys sys_sched_getparam         4   /* 4159 */
    sys sys_sched_setscheduler     4   /* 4160 */
    sys sys_sched_getscheduler     4   /* 4161 */
    sys sys_sched_yield            4   /* 4162 */
    sys sys_sched_get_priority_max 4   /* 4163 */
    sys sys_sched_get_priority_min 4   /* 4164 */
    sys sys_sched_rr_get_interval  4   /* 4165 */
    sys sys_nanosleep              4   /* 4166 */
    sys sys_mremap                 5   /* 4167 */
    sys sys_accept                 4   /* 4168 */
    sys sys_bind                   4   /* 4169 */
    sys sys_connect                4   /* 4170 */
    sys sys_getpeername            4   /* 4171 */
    sys sys_getsockname            4   /* 4172 */
    sys sys_getsockopt             5   /* 4173 */
    sys sys_listen                 4   /* 4174 */
    sys sys_recv                   4   /* 4175 */
    sys sys_recvfrom               6   /* 4176 */
    sys sys_recvmsg                4   /* 4177 */
    sys sys_send                   4   /* 4178 */
    sys sys_sendmsg                4   /* 4179 */
    sys sys_sendto                 6   /* 4180 */
    sys sys_setsockopt             5   /* 4181 */
    sys sys_shutdown               4   /* 4182 */
    sys sys_socket                 4   /* 4183 */
    sys sys_socketpair             4   /* 4184 */
    sys sys_setresuid              4   /* 4185 */
    sys sys_getresuid              4   /* 4186 */
    sys sys_ni_syscall             4   /* 4187 */
    sys sys_poll                   4   /* 4188 */
    sys sys_ni_syscall             4   /* 4189 */
    sys sys_setresgid              4   /* 4190 */
    sys sys_getresgid              4   /* 4191 */
    sys sys_prctl                  5   /* 4192 */
    sys sys_rt_sigreturn           4   /* 4193 */
    sys sys_rt_sigaction           4   /* 4194 */
    sys sys_rt_sigprocmask         4   /* 4195 */
    sys sys_rt_sigpending          4   /* 4196 */
    sys sys_rt_sigtimedwait        4   /* 4197 */
    sys sys_rt_sigqueueinfo        4   /* 4198 */
    sys sys_rt_sigsuspend          4   /* 4199 */
    sys sys_pread64                6   /* 4200 */
    sys sys_pwrite64               6   /* 4201 */
    sys sys_chown                  4   /* 4202 */
    sys sys_getcwd                 4   /* 4203 */
    sys sys_capget                 4   /* 4204 */
    sys sys_capset                 4   /* 4205 */
    sys sys_sigaltstack            4   /* 4206 */
    sys sys_sendfile               4   /* 4207 */
    sys sys_ni_syscall             4   /* 4208 */
    sys sys_ni_syscall             4   /* 4209 */
    sys sys_mips_mmap2             6   /* 4210 */
    sys sys_truncate64             4   /* 4211 */
    sys sys_ftruncate64            4   /* 4212 */
    sys sys_stat64                 4   /* 4213 */
    sys sys_lstat64                4   /* 4214 */
    sys sys_fstat64                4   /* 4215 */
    sys sys_pivot_root             4   /* 4216 */
    sys sys_mincore                4   /* 4217 */
    sys sys_madvise                4   /* 4218 */
    sys sys_getdents64             4   /* 4219 */
    sys sys_fcntl64                4   /* 4220 */
    sys sys_ni_syscall             4   /* 4221 */
    sys sys_gettid                 4   /* 4222 */
    sys sys_readahead              5   /* 4223 */
    sys sys_setxattr               5   /* 4224 */
    sys sys_lsetxattr              5   /* 4225 */
    sys sys_fsetxattr              5   /* 4226 */
    sys sys_getxattr               4   /* 4227 */
    sys sys_lgetxattr              4   /* 4228 */
    sys sys_fgetxattr              4   /* 4229 */
    sys sys_listxattr              4   /* 4230 */
    sys sys_llistxattr             4   /* 4231 */
    sys sys_flistxattr             4   /* 4232 */
    sys sys_removexattr            4   /* 4233 */
    sys sys_lremovexattr           4   /* 4234 */
    sys sys_fremovexattr           4   /* 4235 */
    sys sys_tkill                  4   /* 4236 */
    sys sys_sendfile64             5   /* 4237 */
    sys sys_futex                  6   /* 4238 */
    sys sys_sched_setaffinity      4   /* 4239 */
    sys sys_sched_getaffinity      4   /* 4240 */
    sys sys_io_setup               4   /* 4241 */
    sys sys_io_destroy             4   /* 4242 */
    sys sys_io_getevents           5   /* 4243 */
    sys sys_io_submit              4   /* 4244 */
    sys sys_io_cancel              4   /* 4245 */
    sys sys_exit_group             4   /* 4246 */
    sys sys_ni_syscall             4   /* 4247 */
    sys sys_epoll_create           4   /* 4248 */
    sys sys_epoll_ctl              4   /* 4249 */
    sys sys_epoll_wait             4   /* 4250 */
    sys sys_remap_file_pages       5   /* 4251 */
    sys sys_set_tid_address        4   /* 4252 */
    sys sys_restart_syscall        4   /* 4253 */
    sys sys_fadvise64_64           7   /* 4254 */
    sys sys_statfs64               4   /* 4255 */
    sys sys_fstatfs64              4   /* 4256 */
    sys sys_timer_create           4   /* 4257 */
    sys sys_timer_settime          4   /* 4258 */
    sys sys_timer_gettime          4   /* 4259 */
    sys sys_timer_getoverrun       4   /* 4260 */
    sys sys_timer_delete           4   /* 4261 */
    sys sys_clock_settime          4   /* 4262 */
    sys sys_clock_gettime          4   /* 4263 */
    sys sys_clock_getres           4   /* 4264 */
    sys sys_clock_nanosleep        4   /* 4265 */
    sys sys_tgkill                 4   /* 4266 */
    sys sys_utimes                 4   /* 4267 */
    sys sys_ni_syscall             4   /* 4268 */
    sys sys_ni_syscall             4   /* 4269 */
    sys sys_ni_syscall             4   /* 4270 */
    sys sys_ni_syscall             4   /* 4271 */
    sys sys_ni_syscall             4   /* 4272 */
    sys sys_ni_syscall             5   /* 4273 */
    sys sys_ni_syscall             5   /* 4274 */
    sys sys_ni_syscall             4   /* 4275 */
    sys sys_ni_syscall             4   /* 4276 */
    sys sys_ni_syscall             4   /* 4277 */
    sys sys_waitid                 5   /* 4278 */
    sys sys_ni_syscall             4   /* 4279 */
    sys sys_add_key                5   /* 4280 */
    sys sys_request_key            4   /* 4281 */
    sys sys_keyctl                 5   /* 4282 */
    sys sys_set_thread_area        4   /* 4283 */
    sys sys_inotify_init           4   /* 4284 */
    sys sys_inotify_add_watch      4   /* 4285 */
    sys sys_inotify_rm_watch       4   /* 4286 */
    sys sys_ni_syscall             4   /* 4287 */
    sys sys_openat                 4   /* 4288 */
    sys sys_mkdirat                4   /* 4289 */
    sys sys_mknodat                4   /* 4290 */
    sys sys_fchownat               5   /* 4291 */
    sys sys_futimesat              4   /* 4292 */
    sys sys_fstatat64              4   /* 4293 */
    sys sys_unlinkat               4   /* 4294 */
    sys sys_renameat               4   /* 4295 */
    sys sys_linkat                 5   /* 4296 */
    sys sys_symlinkat              4   /* 4297 */
    sys sys_readlinkat             4   /* 4298 */
    sys sys_fchmodat               4   /* 4299 */
    sys sys_faccessat              4   /* 4300 */
    sys sys_pselect6               6   /* 4301 */
    sys sys_ppoll                  5   /* 4302 */
    sys sys_unshare                4   /* 4303 */
    sys sys_splice                 6   /* 4304 */
    sys sys_sync_file_range        7   /* 4305 */
    sys sys_tee                    4   /* 4306 */
    sys sys_vmsplice               4   /* 4307 */
    sys sys_ni_syscall             6   /* 4308 */
    sys sys_set_robust_list        4   /* 4309 */
    sys sys_get_robust_list        4   /* 4310 */
    sys sys_ni_syscall             4   /* 4311 */
    sys sys_getcpu                 4   /* 4312 */
    sys sys_epoll_pwait            6   /* 4313 */
    sys sys_ioprio_set             4   /* 4314 */
    sys sys_ioprio_get             4   /* 4315 */
    sys sys_utimensat              4   /* 4316 */
    sys sys_signalfd               4   /* 4317 */
    sys sys_ni_syscall             4   /* 4318 */
    sys sys_eventfd                4   /* 4319 */
    sys sys_fallocate              6   /* 4320 */
    sys sys_timerfd_create         4   /* 4321 */
    sys sys_timerfd_gettime        4   /* 4322 */
    sys sys_timerfd_settime        4   /* 4323 */
    sys sys_signalfd4              4   /* 4324 */
    sys sys_eventfd2               4   /* 4325 */
    sys sys_epoll_create1          4   /* 4326 */
    sys sys_dup3                   4   /* 4327 */
    sys sys_pipe2                  4   /* 4328 */
    sys sys_inotify_init1          4   /* 4329 */
    sys sys_preadv                 6   /* 4330 */
    sys sys_pwritev                6   /* 4331 */
    sys sys_rt_tgsigqueueinfo      4   /* 4332 */
    sys sys_ni_syscall             5   /* 4333 */
    sys sys_accept4                4   /* 4334 */
    sys sys_recvmmsg               5   /* 4335 */
    sys sys_ni_syscall             4   /* 4336 */
    sys sys_ni_syscall             6   /* 4337 */
    sys sys_prlimit64              4   /* 4338 */
    sys sys_ni_syscall             5   /* 4339 */
    sys sys_ni_syscall             4   /* 4340 */
    sys sys_clock_adjtime          4   /* 4341 */
    sys sys_syncfs                 4   /* 4342 */
    sys sys_sendmmsg               4   /* 4343 */
    sys sys_setns                  4   /* 4344 */
    sys sys_ni_syscall             6   /* 4345 */
    sys sys_ni_syscall             6   /* 4346 */
    sys sys_ni_syscall             5   /* 4347 */
    sys sys_finit_module           4   /* 4348 */
    .size   sys_call_table, . - sys_call_table

