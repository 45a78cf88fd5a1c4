#!/usr/bin/python3
"""Independent check of the job queue encodings with the Debian protobuf runtime.

Usage: workqueue_crosscheck.py <schema.proto> reencode|generate
  json:     reads "<Message> <hex>" lines; prints "<Message> <json>" in the protobuf JSON mapping.
  reencode: reads "<Message> <hex>" lines; prints "<Message> <hex>" of the message parsed and
            serialized again by the protobuf runtime, or "<Message> ERROR" when it cannot parse.
  generate: prints "<Message> <hex>" lines of pseudo-random messages serialized by the runtime.
"""
import random
import re
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, timestamp_pb2
try:
    from google.protobuf import message_factory
    def get_class(d):
        if hasattr(message_factory, "GetMessageClass"):
            return message_factory.GetMessageClass(d)
        return message_factory.MessageFactory().GetPrototype(d)
except ImportError:  # pragma: no cover
    raise

SCALARS = {
    "bytes": descriptor_pb2.FieldDescriptorProto.TYPE_BYTES,
    "uint64": descriptor_pb2.FieldDescriptorProto.TYPE_UINT64,
    "int64": descriptor_pb2.FieldDescriptorProto.TYPE_INT64,
    "int32": descriptor_pb2.FieldDescriptorProto.TYPE_INT32,
    "double": descriptor_pb2.FieldDescriptorProto.TYPE_DOUBLE,
    "bool": descriptor_pb2.FieldDescriptorProto.TYPE_BOOL,
}


# Timestamp fields this protocol writes on every encoding, also at the zero time.
ALWAYS = set()
ZERO_TIME = -62135596800


def load(path):
    text = open(path).read()
    fd = descriptor_pb2.FileDescriptorProto(name="workqueue.proto", package="workqueue", syntax="proto3")
    fd.dependency.append("google/protobuf/timestamp.proto")
    for m in re.finditer(r"message (\w+) \{(.*?)\n\}", text, re.S):
        msg = fd.message_type.add(name=m.group(1))
        for line in m.group(2).splitlines():
            f = re.match(r"\s*(repeated )?([\w.]+) (\w+) = (\d+);", line)
            if not f:
                continue
            if "always written" in line:
                ALWAYS.add((m.group(1), f.group(3)))
            fld = msg.field.add(name=f.group(3), number=int(f.group(4)))
            fld.label = (descriptor_pb2.FieldDescriptorProto.LABEL_REPEATED if f.group(1)
                         else descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
            ty = f.group(2)
            if ty in SCALARS:
                fld.type = SCALARS[ty]
            else:
                fld.type = descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE
                fld.type_name = ".google.protobuf.Timestamp" if ty == "google.protobuf.Timestamp" else ".workqueue." + ty
    pool = descriptor_pool.DescriptorPool()
    pool.AddSerializedFile(timestamp_pb2.DESCRIPTOR.serialized_pb)
    pool.AddSerializedFile(fd.SerializeToString())
    return {m.name: get_class(pool.FindMessageTypeByName("workqueue." + m.name)) for m in fd.message_type}


def fill(msg, rnd, depth=0):
    for f in msg.DESCRIPTOR.fields:
        if (msg.DESCRIPTOR.name, f.name) in ALWAYS:
            getattr(msg, f.name).SetInParent()
            if rnd.random() < 0.5:
                getattr(msg, f.name).seconds = ZERO_TIME
                continue
        elif rnd.random() < 0.3:
            continue
        rep = f.label == f.LABEL_REPEATED
        count = rnd.randint(0, 3) if rep else 1
        for _ in range(count):
            if f.type == f.TYPE_MESSAGE:
                if f.message_type.full_name == "google.protobuf.Timestamp":
                    sub = getattr(msg, f.name).add() if rep else getattr(msg, f.name)
                    sub.seconds = rnd.choice([0, 1, -62135596800, 253402300799, rnd.randint(-10**9, 10**10)])
                    sub.nanos = rnd.choice([0, rnd.randint(0, 999999999)])
                    if not rep:
                        sub.SetInParent()
                else:
                    sub = getattr(msg, f.name).add() if rep else getattr(msg, f.name)
                    if not rep:
                        sub.SetInParent()
                    fill(sub, rnd, depth + 1)
                continue
            if f.type == f.TYPE_BYTES:
                v = bytes(rnd.randrange(256) for _ in range(rnd.choice([0, 3, 16, 17])))
            elif f.type == f.TYPE_UINT64:
                v = rnd.choice([0, 1, 2**64 - 1, rnd.randrange(2**64)])
            elif f.type == f.TYPE_INT64:
                v = rnd.choice([0, -1, 2**63 - 1, -2**63, rnd.randrange(-2**40, 2**40)])
            elif f.type == f.TYPE_INT32:
                v = rnd.choice([0, -1, 2**31 - 1, -2**31, rnd.randrange(-70000, 70000)])
            elif f.type == f.TYPE_DOUBLE:
                v = rnd.choice([0.0, -0.0, 1.5, -3.25, float("inf"), 1e-300])
            elif f.type == f.TYPE_BOOL:
                v = rnd.choice([True, False])
            if rep:
                getattr(msg, f.name).append(v)
            else:
                setattr(msg, f.name, v)


def main():
    classes = load(sys.argv[1])
    if sys.argv[2] == "generate":
        rnd = random.Random(4)
        for i in range(400):
            name = sorted(classes)[i % len(classes)]
            m = classes[name]()
            fill(m, rnd)
            print(name, m.SerializeToString(deterministic=True).hex())
        return
    if sys.argv[2] == "json":
        from google.protobuf import json_format
        for line in sys.stdin:
            name, _, hexdata = line.strip().partition(" ")
            m = classes[name]()
            m.ParseFromString(bytes.fromhex(hexdata))
            print(name, json_format.MessageToJson(m, indent=None))
        return
    for line in sys.stdin:
        name, _, hexdata = line.strip().partition(" ")
        m = classes[name]()
        try:
            m.ParseFromString(bytes.fromhex(hexdata))
        except Exception:  # the runtime's own decode error
            print(name, "ERROR")
            continue
        print(name, m.SerializeToString(deterministic=True).hex())


if __name__ == "__main__":
    main()
