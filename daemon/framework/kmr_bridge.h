// Bind a member function to the framework's plain callbacks; the object travels untyped.
#pragma once

// Descriptor callback: registered with the object as the entry's object pointer.
template <class C, void (C::*m)(int, void*)>
void KMRF(int fd, void* arg, void* object) {
    (static_cast<C*>(object)->*m)(fd, arg);
}

// Two-argument timer callback.
template <class C, void (C::*m)(void*)>
void KMRT(void* arg, void* object) {
    (static_cast<C*>(object)->*m)(arg);
}

// Child-exit callback: the object is the child record's argument.
template <class C, void (C::*m)(int, int, int)>
void KMRP(void* object, int pid, int signal, int exit) {
    (static_cast<C*>(object)->*m)(pid, signal, exit);
}
