#pragma once

#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#ifndef NS_ASSUME_NONNULL_BEGIN
#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#endif
#ifndef NS_ENUM
#define NS_ENUM(type, name) enum name : type name; enum name : type
#endif
#ifndef NS_OPTIONS
#define NS_OPTIONS(type, name) enum name : type name; enum name : type
#endif
#ifndef NS_DESIGNATED_INITIALIZER
#define NS_DESIGNATED_INITIALIZER __attribute__((objc_designated_initializer))
#endif
#ifndef NS_UNAVAILABLE
#define NS_UNAVAILABLE __attribute__((unavailable))
#endif

#ifdef __cplusplus
#define CB_EXTERN extern "C"
#else
#define CB_EXTERN extern
#endif
