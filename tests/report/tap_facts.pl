#!/usr/bin/perl
# Reads rwlock_report's TAP documents with TAP::Parser, the reader that
# prove itself uses, and flattens what it found for the tests to compare.
#
# For each FILE: a line "== FILE", then one line per fact, "name=value", the
# value's bytes as they came back with each backslash, line end and control
# byte escaped (\\, \n, \xHH), or ~ for none: point.N (ok or not ok),
# description.N and yaml.N.KEY for each key of the YAML block after point
# N, as TAP's YAML reader gives it back; diagnostic and bailout as they
# come; then version, plan, tests_run, failed and passed (the points'
# numbers, comma-separated) and each parse_error.
use strict;
use warnings;
use TAP::Parser;

sub shown {
    my ($value) = @_;
    return '~' unless defined $value;
    return '<' . ref($value) . '>' if ref $value;
    $value =~ s/\\/\\\\/g;
    $value =~ s/\n/\\n/g;
    $value =~ s/([\x00-\x1f\x7f])/sprintf("\\x%02x", ord $1)/ge;
    return $value;
}

for my $file (@ARGV) {
    print "== $file\n";
    open my $in, '<:raw', $file or die "$file: $!\n";
    my $tap = do { local $/; <$in> };
    close $in;
    my $parser = TAP::Parser->new({ tap => $tap });
    my $point = 0;
    while (my $result = $parser->next) {
        if ($result->is_test) {
            $point = $result->number;
            print "point.$point=", $result->ok, "\n";
            print "description.$point=", shown($result->description), "\n";
        } elsif ($result->is_yaml) {
            my $data = $result->data;
            for my $key (sort keys %$data) {
                print "yaml.$point.$key=", shown($data->{$key}), "\n";
            }
        } elsif ($result->is_bailout) {
            print "bailout=", shown($result->explanation), "\n";
        } elsif ($result->is_comment) {
            print "diagnostic=", shown($result->comment), "\n";
        }
    }
    print "version=", $parser->version, "\n";
    print "plan=", shown($parser->plan), "\n";
    print "tests_run=", $parser->tests_run, "\n";
    print "failed=", join(',', $parser->failed), "\n";
    print "passed=", join(',', $parser->passed), "\n";
    print "parse_error=", shown($_), "\n" for $parser->parse_errors;
}
