#!/usr/bin/env python3
# IPC_START / IPC_STOP to a local tolvar-daemon, for scripts: prints the
# answer's type (18 IPC_ACK, 19 IPC_NACK) and text.
#   ipc.py PORT start API TOKEN NAME DOMAIN REGION
#   ipc.py PORT stop
import socket, struct, sys
def varint(n):
    out=b''
    while n>=0x80:
        out+=bytes([(n&0x7f)|0x80]); n>>=7
    return out+bytes([n])
def field_str(num, s):
    b=s.encode(); return varint(num<<3|2)+varint(len(b))+b
def frame(t, body):
    header=varint(1<<3|0)+varint(t)+varint(2<<3|0)+varint(1)+varint(3<<3|0)+varint(len(body))
    return struct.pack('>I',len(header))+header+body
port=int(sys.argv[1]); cmd=sys.argv[2]
if cmd=='start':
    api,token,name,domain,region=sys.argv[3:8]
    body=field_str(1,api)+field_str(2,token)+field_str(3,name)+field_str(4,domain)+field_str(5,region)+varint(6<<3|0)+varint(1)
    msg=frame(16,body)
else:
    msg=frame(17,b'')
s=socket.create_connection(('127.0.0.1',port)); s.sendall(msg); s.settimeout(60)
data=b''
while True:
    try:
        chunk=s.recv(4096)
    except socket.timeout: break
    if not chunk: break
    data+=chunk
    if len(data)>=4:
        h=struct.unpack('>I',data[:4])[0]
        if len(data)>=4+h:
            # parse header length field 3
            hb=data[4:4+h]; i=0; length=0; typ=0
            while i<len(hb):
                key=hb[i]; i+=1; val=0; shift=0
                while True:
                    b=hb[i]; i+=1; val|=(b&0x7f)<<shift; shift+=7
                    if b<0x80: break
                if key>>3==1: typ=val
                if key>>3==3: length=val
            if len(data)>=4+h+length:
                print('type',typ,'body',data[4+h:4+h+length][2:].decode(errors='replace')); break
